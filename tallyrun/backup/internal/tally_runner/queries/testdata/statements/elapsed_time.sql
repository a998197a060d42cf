
SELECT el_time total_elapsed_time
    ,total_cnt executions
    ,SUM(sts[15]) errors
    ,ROUND(MIN(sts[1])) min_elapsed_time
    ,ROUND(MAX(sts[2])) max_elapsed_time
    ,ROUND(el_time/total_cnt) avg_elapsed_time
    ,ROUND(MIN(sts[19])) min_run_time
    ,ROUND(MAX(sts[20])) max_run_time
    ,ROUND(SUM(sts[18])/total_cnt) avg_run_time
    ,ROUND(c_time/el_time*100,2) cpu_perc
    ,ROUND(f_time/el_time*100,2) fetch_perc
    ,sqlID
    ,uncompress(txt) statement
FROM `b`.`s`.`c` as awr
WHERE meta(awr).id BETWEEN "awrs::2024-03-01T09:00:00" AND "awrs::2024-03-01T11:00:00~" AND NOT REGEXP_LIKE(meta(awr).id, "^awrs::2024-03-01T11:00:00[.][0-9]*[1-9].*$")
GROUP BY sqlID, txt
LETTING el_time = SUM(sts[0]), f_time = SUM(sts[21]), c_time = SUM(sts[3]), total_cnt = SUM(cnt)
ORDER BY el_time DESC, sqlID LIMIT 3