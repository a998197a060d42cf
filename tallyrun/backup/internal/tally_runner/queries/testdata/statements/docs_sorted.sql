
SELECT SUM(sts[42]) total_sorted_docs
      ,SUM(cnt) executions
      ,SUM(sts[15]) errors
      ,MIN(sts[43]) min_sorted_docs
      ,MAX(sts[44]) max_sorted_docs
      ,ROUND(SUM(sts[42])/total_cnt) avg_sorted_docs
      ,ROUND(el_time) total_elapsed_time
      ,round(c_time/el_time*100,2) cpu_perc
      ,sqlID
      ,uncompress(txt) statement
FROM `b`.`s`.`c` as awr
WHERE meta(awr).id BETWEEN "awrs::2024-03-01T09:00:00" AND "awrs::2024-03-01T11:00:00~" AND NOT REGEXP_LIKE(meta(awr).id, "^awrs::2024-03-01T11:00:00[.][0-9]*[1-9].*$")
GROUP BY sqlID, txt
LETTING el_time = SUM(sts[0]), c_time = SUM(sts[3]), total_cnt = SUM(cnt)
ORDER BY SUM(sts[43]) DESC, sqlID LIMIT 3