
SELECT ROUND(fetch_time) total_fetch_time
      ,SUM(cnt) executions
      ,SUM(sts[15]) errors
      ,ROUND(MIN(sts[22])) min_fetch_time
      ,ROUND(MAX(sts[23])) max_fetch_time
      ,ROUND(SUM(sts[21])/total_cnt) avg_fetch_time
      ,ROUND(fetch_time/el_time*100,2) fetch_perc
      ,ROUND(el_time) total_elapsed_time
      ,sqlID
      ,uncompress(txt) statement
FROM `b`.`s`.`c` as awr
WHERE meta(awr).id BETWEEN "awrs::2024-03-01T09:00:00" AND "awrs::2024-03-01T11:00:00~" AND NOT REGEXP_LIKE(meta(awr).id, "^awrs::2024-03-01T11:00:00[.][0-9]*[1-9].*$")
GROUP BY sqlID, txt
LETTING fetch_time = SUM(sts[21]), el_time = SUM(sts[0]), total_cnt = SUM(cnt)
ORDER BY total_fetch_time DESC, sqlID LIMIT 3